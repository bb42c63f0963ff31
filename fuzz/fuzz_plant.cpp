// Plant files of any text: read and checked, never crashing or hanging,
// refused in one line, and what is taken is what a run can use.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "PlantFile.h"

namespace {

// A relative tag_file is looked for beside the plant file, in a folder that is not there.
const std::string kPath = "/nonexistent-fuzz/plant.toml";

void Require(bool holds)
{
    if (!holds) std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    Plant plant;
    std::string error;
    if (!ReadPlantText(std::string(reinterpret_cast<const char *>(data), size), kPath, plant, error)) {
        Require(error.rfind(kPath + ":", 0) == 0 && error.find_first_of("\r\n") == std::string::npos);
        return 0;
    }
    Require(error.empty() && !plant.devices.empty());
    for (const PlantDevice &d : plant.devices) {
        Require(!d.tags.empty() && d.name.size() <= kPlantNameLimit);
        Require(d.name.find_first_of(std::string("/+#\0", 4)) == std::string::npos);
        for (const std::string &w : d.writable) Require(d.IsWritable(w));
        for (const PlantTag &t : d.tags) {
            Require(t.name.size() <= kPlantNameLimit && t.count >= 1);
            Require(t.name.find_first_of(std::string("/+#\0", 4)) == std::string::npos);
            Require(plant.mqtt.prefix.size() + d.name.size() + t.name.size() + 13 <= kTopicLimit);
        }
    }
    return 0;
}
