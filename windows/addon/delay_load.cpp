// Node-API lives in the executable that loads the module, whatever its file
// name (node.exe, or an application that embeds Node under a name of its own).
// The module imports it from "node.exe" through the delay-load mechanism, and
// the hook below binds that name to the running executable.
#include <windows.h>

#include <delayimp.h>


// Made by dlltool with the Node-API import library (node.a).
extern "C" const IMAGE_DELAYLOAD_DESCRIPTOR __DELAY_IMPORT_DESCRIPTOR_node_a;

namespace {

FARPROC WINAPI bindHostExecutable(unsigned notification, PDelayLoadInfo info) {
    if (notification == dliNotePreLoadLibrary && info != nullptr && info->szDll != nullptr &&
        _stricmp(info->szDll, "node.exe") == 0) {
        return reinterpret_cast<FARPROC>(GetModuleHandleW(nullptr));
    }
    return nullptr;
}

// The GNU linker leaves the delay-load directory of the header empty and puts
// the delay-load address table in the read-only .idata section, which the
// delay-load helper writes on each first call. Make that table writable before
// any call; the import library's descriptor tells where it is.
void makeDelayLoadTableWritable(HINSTANCE module) {
    auto* base = reinterpret_cast<unsigned char*>(module);
    const auto& descriptor = __DELAY_IMPORT_DESCRIPTOR_node_a;
    auto* names = reinterpret_cast<const IMAGE_THUNK_DATA*>(base + descriptor.ImportNameTableRVA);
    SIZE_T entries = 0;
    while (names[entries].u1.AddressOfData != 0) ++entries;
    DWORD previous = 0;
    VirtualProtect(base + descriptor.ImportAddressTableRVA, entries * sizeof(IMAGE_THUNK_DATA),
                   PAGE_READWRITE, &previous);
}

}  // namespace

// Declared with C linkage by <delayimp.h>; the helper reads it on each first call.
PfnDliHook __pfnDliNotifyHook2 = bindHostExecutable;

extern "C" BOOL WINAPI DllMain(HINSTANCE module, DWORD reason, LPVOID) {
    if (reason == DLL_PROCESS_ATTACH) makeDelayLoadTableWritable(module);
    return TRUE;
}
