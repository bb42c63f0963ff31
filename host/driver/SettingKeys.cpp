#include "SettingKeys.h"

#include <algorithm>
#include <vector>

#include "tessel.h"

namespace {

char Folded(char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; }

// Edits (insert, delete, replace) from a to b, ignoring case.
size_t Distance(const std::string &a, const std::string &b)
{
    std::vector<size_t> row(b.size() + 1);
    for (size_t j = 0; j <= b.size(); ++j) row[j] = j;
    for (size_t i = 1; i <= a.size(); ++i) {
        size_t diagonal = row[0];
        row[0] = i;
        for (size_t j = 1; j <= b.size(); ++j) {
            size_t above = row[j];
            row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (Folded(a[i - 1]) != Folded(b[j - 1]))});
            diagonal = above;
        }
    }
    return row[b.size()];
}

} // namespace

bool IsKnownSettingKey(const std::string &key) { return IOGetParameterType(IOFromUtf8(key).c_str()) != 0; }

std::string NearestSettingKey(const std::string &key)
{
    std::string best;
    size_t bestDistance = SIZE_MAX;
    for (const std::u16string &name : IOGetParameterNames()) {
        std::string candidate = IOToUtf8(name);
        size_t d = Distance(key, candidate);
        if (d < bestDistance) {
            best = candidate;
            bestDistance = d;
        }
    }
    return best;
}
