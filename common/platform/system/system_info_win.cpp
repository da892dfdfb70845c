// Windows version and width from the version API, kernel32.dll's version resource and
// GetNativeSystemInfo; the hardware values behind the machine identifier from WMI.
#include "platform/system/system_info.h"

#include <windows.h>

#include <objbase.h>
#include <oleauto.h>
#include <wbemidl.h>

#include <vector>

#include "platform/system/win32_support_win.h"

namespace quillar::platform {
namespace {

// The version API that tells the truth whatever the program's manifest says.
bool readVersionApi(OsVersion& version) {
    using RtlGetVersion = LONG(WINAPI*)(RTL_OSVERSIONINFOEXW*);
    // ntdll.dll is mapped into every Windows process, so its handle can be taken without loading
    // it, and there is nothing to free afterwards.
    const auto getVersion =
        win::procedure<RtlGetVersion>(::GetModuleHandleW(L"ntdll.dll"), "RtlGetVersion");
    RTL_OSVERSIONINFOEXW info{};
    // The call goes by this size to tell the extended structure from the short one; the product
    // type and suite mask exist only in the extended one.
    info.dwOSVersionInfoSize = sizeof info;
    // The result is an NTSTATUS, where negative values are failures. The null test must come
    // first, and on either failure the caller's version is left as it was.
    if (getVersion == nullptr || getVersion(&info) < 0)
        return false;
    version.majorVersion = info.dwMajorVersion;
    version.minorVersion = info.dwMinorVersion;
    version.buildNumber = info.dwBuildNumber;
    version.productType = info.wProductType;
    version.suiteMask = info.wSuiteMask;
    return true;
}

// The product version of the system folder's kernel32.dll, which compatibility settings do not
// bend: major and minor from its most significant word, the build from its least significant.
void readKernelVersion(OsVersion& version) {
    wchar_t folder[MAX_PATH];
    const UINT length = ::GetSystemDirectoryW(folder, MAX_PATH);
    // 246 leaves exactly the room for the name: 246 + 13 characters of "\kernel32.dll" + 1
    // terminator = 260, which is MAX_PATH. When the buffer is too small the call returns the size
    // it needs, which this test also turns away.
    if (length == 0 || length > 246)
        return;
    const std::wstring file = std::wstring(folder, length) + L"\\kernel32.dll";
    DWORD ignored = 0;
    const DWORD size = ::GetFileVersionInfoSizeW(file.c_str(), &ignored);
    if (size == 0)
        return;
    std::vector<unsigned char> resource(size);
    if (!::GetFileVersionInfoW(file.c_str(), 0, size, resource.data()))
        return;
    void* block = nullptr;
    UINT blockSize = 0;
    // The path "\" asks for the fixed root block. The pointer returned lies inside the resource
    // buffer, so that vector has to outlive every read of the block.
    if (!::VerQueryValueW(resource.data(), L"\\", &block, &blockSize) || block == nullptr ||
        blockSize < sizeof(VS_FIXEDFILEINFO))
        return;
    const auto* fixed = static_cast<const VS_FIXEDFILEINFO*>(block);
    // Each DWORD packs two 16-bit numbers. A high part of 0x000A0000 gives major 10 and minor 0; a
    // low part of 0x4A610001 gives build 19041, and its lower word is dropped.
    version.majorVersion = HIWORD(fixed->dwProductVersionMS);
    version.minorVersion = LOWORD(fixed->dwProductVersionMS);
    version.buildNumber = HIWORD(fixed->dwProductVersionLS);
}

// Gives an empty string on any failure, including a name that does not fit in 256 characters with
// its terminator; readOsVersion then puts a general name in its place.
std::string productName() {
    wchar_t name[256];
    DWORD size = sizeof name;
    if (::RegGetValueW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion",
                       L"ProductName", RRF_RT_REG_SZ, nullptr, name, &size) != ERROR_SUCCESS ||
        size < sizeof(wchar_t))
        return {};
    // The size comes back in bytes and counts the terminator, which RegGetValueW guarantees for
    // this type. For a text of 7 characters it is 16, and 16 / 2 - 1 = 7. The size test above
    // keeps the subtraction from wrapping round.
    return win::toUtf8(std::wstring_view(name, size / sizeof(wchar_t) - 1));
}

// Expects the machine's native architecture, as readOsVersion passes it; with the value from
// GetSystemInfo a 32-bit process on 64-bit Windows would be told 32 bits.
Architecture widthOf(WORD architecture) {
    switch (architecture) {
    case PROCESSOR_ARCHITECTURE_AMD64:
    case PROCESSOR_ARCHITECTURE_IA64:
    case PROCESSOR_ARCHITECTURE_ARM64:
        return Architecture::bits64;
    case PROCESSOR_ARCHITECTURE_INTEL:
    case PROCESSOR_ARCHITECTURE_ARM:
        return Architecture::bits32;
    default:
        return Architecture::unknown;
    }
}

// ---- WMI ----

// A COM interface pointer, released once.
template <typename Interface> class ComPointer {
  public:
    ComPointer() = default;
    ~ComPointer() {
        if (pointer_ != nullptr)
            pointer_->Release();
    }
    // A copy would hold the same pointer without a reference of its own, and both destructors
    // would release it.
    ComPointer(const ComPointer&) = delete;
    ComPointer& operator=(const ComPointer&) = delete;
    Interface* operator->() const noexcept { return pointer_; }
    Interface* get() const noexcept { return pointer_; }
    // For calls that hand back an interface through a parameter. Use it only while the pointer is
    // still empty: a pointer already held would be overwritten without being released.
    Interface** out() noexcept { return &pointer_; }
    void** outAny() noexcept { return reinterpret_cast<void**>(&pointer_); }

  private:
    Interface* pointer_ = nullptr;
};

// A BSTR made from a text, freed once.
class ComText {
  public:
    // The allocation may fail and leave null, so users test get() before passing it on.
    // SysFreeString accepts null, so the destructor needs no test.
    explicit ComText(const wchar_t* text) : text_(::SysAllocString(text)) {}
    ~ComText() { ::SysFreeString(text_); }
    ComText(const ComText&) = delete;
    ComText& operator=(const ComText&) = delete;
    BSTR get() const noexcept { return text_; }

  private:
    BSTR text_;
};

// COM on the calling thread, in the apartment mode, for as long as the object lives. A thread
// that had COM in the other mode already keeps it, and that serves as well.
class ComApartment {
  public:
    ComApartment() {
        // S_FALSE, meaning COM was already set up in this mode on the thread, counts as success
        // too and must also be matched by one CoUninitialize.
        const HRESULT result = ::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
        usable_ = SUCCEEDED(result) || result == RPC_E_CHANGED_MODE;
        // With RPC_E_CHANGED_MODE this call added no reference, so uninitializing would take away
        // one that belongs to other code on the thread.
        balance_ = SUCCEEDED(result);
    }
    ~ComApartment() {
        if (balance_)
            ::CoUninitialize();
    }
    ComApartment(const ComApartment&) = delete;
    ComApartment& operator=(const ComApartment&) = delete;
    bool usable() const noexcept { return usable_; }

  private:
    bool usable_ = false;
    bool balance_ = false;
};

// The text of the property of the class's first object: empty for a null value; nothing when
// the query fails, the class has no object or the value is not a text.
std::optional<std::string> firstText(IWbemServices* services, const std::wstring& className,
                                     const std::wstring& property) {
    const ComText language(L"WQL");
    // The names are joined in as they stand, giving for example "SELECT UUID FROM
    // Win32_ComputerSystemProduct". They come from the fixed table in readHardwareIds, so nothing
    // is escaped.
    const ComText query((L"SELECT " + property + L" FROM " + className).c_str());
    ComPointer<IEnumWbemClassObject> objects;
    // With the return-immediately flag ExecQuery may succeed before the query has run, so a
    // failure of the query itself can first show in Next.
    if (language.get() == nullptr || query.get() == nullptr ||
        FAILED(services->ExecQuery(language.get(), query.get(),
                                   WBEM_FLAG_FORWARD_ONLY | WBEM_FLAG_RETURN_IMMEDIATELY, nullptr,
                                   objects.out())))
        return std::nullopt;
    ComPointer<IWbemClassObject> object;
    ULONG returned = 0;
    // Running out of objects is a success code (WBEM_S_FALSE), which FAILED lets through; the
    // returned count is what reveals a class without objects.
    if (FAILED(objects->Next(static_cast<LONG>(WBEM_INFINITE), 1, object.out(), &returned)) ||
        returned == 0 || object.get() == nullptr)
        return std::nullopt;
    VARIANT value;
    ::VariantInit(&value);
    if (FAILED(object->Get(property.c_str(), 0, &value, nullptr, nullptr)))
        return std::nullopt;
    // Starts as nothing and stays so for a value of another type, such as a number or an array.
    // The text is copied out before VariantClear frees the BSTR.
    std::optional<std::string> text;
    if (value.vt == VT_NULL || value.vt == VT_EMPTY)
        text = std::string();
    else if (value.vt == VT_BSTR)
        text = value.bstrVal == nullptr
                   ? std::string()
                   : win::toUtf8(std::wstring_view(value.bstrVal, ::SysStringLen(value.bstrVal)));
    ::VariantClear(&value);
    return text;
}

} // namespace

// The order matters: the version API fills all the numbers first, then kernel32.dll's resource
// overwrites major, minor and build if it can be read. Product type and suite mask come from the
// API alone, and known tells only whether the API answered, not whether the resource did.
OsVersion readOsVersion() {
    OsVersion version;
    version.windows = true;
    version.known = readVersionApi(version);
    readKernelVersion(version);
    version.serverR2 = ::GetSystemMetrics(SM_SERVERR2) != 0;
    SYSTEM_INFO system{};
    ::GetNativeSystemInfo(&system);
    version.processorArchitecture = system.wProcessorArchitecture;
    version.architecture = widthOf(system.wProcessorArchitecture);
    version.distribution = productName();
    if (version.distribution.empty())
        version.distribution = "Windows";
    return version;
}

// All or nothing: a failed step or query discards the values already read, so a caller never gets
// a partly filled set. A property that is present but null is no failure and leaves an empty
// string.
std::optional<HardwareIds> readHardwareIds() {
    // Declared before every COM pointer so that it is destroyed last; the interfaces below must be
    // released before COM is closed on the thread.
    const ComApartment apartment;
    if (!apartment.usable())
        return std::nullopt;
    // Process-wide, once: a program that set it up already (RPC_E_TOO_LATE) keeps its own.
    const HRESULT security =
        ::CoInitializeSecurity(nullptr, -1, nullptr, nullptr, RPC_C_AUTHN_LEVEL_DEFAULT,
                               RPC_C_IMP_LEVEL_IMPERSONATE, nullptr, EOAC_NONE, nullptr);
    if (FAILED(security) && security != RPC_E_TOO_LATE)
        return std::nullopt;
    ComPointer<IWbemLocator> locator;
    if (FAILED(::CoCreateInstance(CLSID_WbemLocator, nullptr, CLSCTX_INPROC_SERVER,
                                  IID_IWbemLocator, locator.outAny())))
        return std::nullopt;
    const ComText nameSpace(L"ROOT\\CIMV2");
    ComPointer<IWbemServices> services;
    if (nameSpace.get() == nullptr ||
        FAILED(locator->ConnectServer(nameSpace.get(), nullptr, nullptr, nullptr, 0, nullptr,
                                      nullptr, services.out())))
        return std::nullopt;
    // The connection is a proxy to the WMI service, and its security is set separately from the
    // process default. Impersonation lets the service run the queries as the caller.
    if (FAILED(::CoSetProxyBlanket(services.get(), RPC_C_AUTHN_WINNT, RPC_C_AUTHZ_NONE, nullptr,
                                   RPC_C_AUTHN_LEVEL_CALL, RPC_C_IMP_LEVEL_IMPERSONATE, nullptr,
                                   EOAC_NONE)))
        return std::nullopt;

    HardwareIds ids;
    // Each row ties a class and property to the field that receives the text. The pointers refer
    // to the local ids, which therefore has to stay in place until the loop ends.
    const struct {
        const wchar_t* className;
        const wchar_t* property;
        std::string* value;
    } sources[] = {{L"Win32_ComputerSystemProduct", L"UUID", &ids.systemUuid},
                   {L"Win32_BIOS", L"SerialNumber", &ids.biosSerial},
                   {L"Win32_BaseBoard", L"Product", &ids.boardProduct},
                   {L"Win32_BaseBoard", L"SerialNumber", &ids.boardSerial},
                   {L"Win32_Processor", L"ProcessorId", &ids.processorId}};
    for (const auto& source : sources) {
        std::optional<std::string> text =
            firstText(services.get(), source.className, source.property);
        if (!text)
            return std::nullopt;
        *source.value = std::move(*text);
    }
    return ids;
}

} // namespace quillar::platform
