// Temporary definitions so that dependants link; replaced file by file.
#include "tessel.h"

std::string IOToUtf8(std::u16string_view) { return {}; }
std::u16string IOFromUtf8(std::string_view) { return {}; }
// Counts char16_t units before the terminator, so a character outside the BMP counts as two; a
// null pointer gives 0, as an empty string does.
size_t IOStrLen16(const char16_t *s)
{
    size_t n = 0;
    if (s)
        while (s[n]) ++n;
    return n;
}
// The result is 0 for every pair, so a caller that takes 0 as a match accepts the first name it
// tries.
int IOCompareNoCase(std::u16string_view, std::u16string_view) { return 0; }
int IOFormatV(char16_t *buf, size_t cap, const char16_t *, va_list)
{
    // The format is ignored, yet the buffer still ends up as a terminated empty string, matching
    // the returned 0. With cap 0 there is no room even for the terminator, so nothing is written.
    if (buf && cap) buf[0] = 0;
    return 0;
}
int IOFormat(char16_t *buf, size_t cap, const char16_t *, ...)
{
    if (buf && cap) buf[0] = 0;
    return 0;
}
std::u16string IOFormatString(const char16_t *, ...) { return {}; }
std::u16string IOFormatStringV(const char16_t *, va_list) { return {}; }

// Must stay above the constructors: new Impl needs the complete type.
struct CConfigData::Impl {};
CConfigData::CConfigData() : m_impl(new Impl) {}
CConfigData::CConfigData(HVALUE) : m_impl(new Impl) {}
// The copy gets an Impl of its own and shares nothing with its source; assignment likewise leaves
// the target's m_impl in place.
CConfigData::CConfigData(const CConfigData &) : m_impl(new Impl) {}
CConfigData &CConfigData::operator=(const CConfigData &) { return *this; }
CConfigData::~CConfigData() = default;
// Nothing is ever stored, so the caller's default comes back even after a put: PutInt(name, 5),
// then GetInt(name, 1), gives 1.
int32_t CConfigData::GetInt(const char16_t *, int32_t def) const { return def; }
uint32_t CConfigData::GetUInt(const char16_t *, uint32_t def) const { return def; }
bool CConfigData::GetStr(const char16_t *, std::u16string &out, const char16_t *def) const
{
    // out is overwritten although the result is false. A null def becomes an empty string, because
    // assigning a null pointer to a u16string is undefined.
    out = def ? def : u"";
    return false;
}
int CConfigData::PutInt(const char16_t *, int32_t) { return 0; }
int CConfigData::PutUInt(const char16_t *, uint32_t) { return 0; }
int CConfigData::PutStr(const char16_t *, const char16_t *) { return 0; }
int CConfigData::PutHVALUE(const char16_t *, HVALUE) { return 0; }
HVALUE CConfigData::GetHVALUE(const char16_t *) const { return 0; }
int CConfigData::PropertyExists(const char16_t *) const { return 0; }
int CConfigData::RenameProperty(const char16_t *, const char16_t *) { return 0; }
int CConfigData::IsEmpty() const { return 1; }
void CConfigData::Clear() {}
size_t CConfigData::GetCount() const { return 0; }
std::vector<std::u16string> CConfigData::GetNames() const { return {}; }
int CConfigData::CopyFromHVALUE(HVALUE) { return 0; }
int CConfigData::CopyToHVALUE(HVALUE) const { return 0; }
int CConfigData::PutBulk(HVALUE, std::u16string &, std::vector<std::u16string> &) { return 0; }

void Log(int, const char16_t *, ...) {}
void LogV(int, const char16_t *, va_list) {}
// Callers that ask first, as CTlsLink::Secure does, skip building their message arguments.
bool LogEnabled(int) { return false; }
void LogToFile(const char16_t *) {}
void LogClose() {}
void LogMode(int) {}
int LogGetMode() { return 0; }
void T(const char *, ...) {}
void LogSetSink(LogSink, void *) {}

HRESULT32 IOCreateIOInterface2(CConfigData &, IIOHost *, IIOInterface **out)
{
    // Cleared before the failure is returned, so the caller is not left with a stale interface
    // pointer.
    if (out) *out = nullptr;
    return E_NOTIMPL;
}
void IORegisterInterfaceFactory(const char16_t *, IOInterfaceFactory, void *) {}
void IOLoadStandardSettings(CConfigData &) {}
int IOGetParameterType(const char16_t *) { return 0; }

IOConfigPage::~IOConfigPage() = default;
HRESULT32 IOConfigDialog(CConfigData &, void *, const char16_t *, std::vector<IOConfigPage *> &)
{
    return static_cast<HRESULT32>(0x80004004u);
}

const char16_t *IOGetKitVersionString() { return u"Tessel kit services 1.15 (Linux)"; }
HRESULT32 IOGetVersionInfo(uint32_t *major, uint32_t *minor)
{
    if (major) *major = 271;
    if (minor) *minor = 0;
    return S_OK;
}
void IOSetVersionInfoForTests(uint32_t, uint32_t) {}
void *IOGetModuleHandle(const char *) { return nullptr; }
int IOLoadString(void *, uint32_t, char16_t *buf, int cap)
{
    // cap is signed here, so the test also turns away negative sizes.
    if (buf && cap > 0) buf[0] = 0;
    return 0;
}
