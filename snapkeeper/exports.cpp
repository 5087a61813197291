#include <windows.h>
// Placeholder until the snapshot library lands.
extern "C" void* __stdcall NewSnapshot(const wchar_t*) { return nullptr; }
extern "C" HRESULT __stdcall Prepare(void*) { return E_NOTIMPL; }
extern "C" const wchar_t* __stdcall GetVolumeRoot(void*) { return nullptr; }
extern "C" void __stdcall DestroySnapshot(void*) {}
BOOL WINAPI DllMain(HINSTANCE, DWORD, LPVOID) { return TRUE; }
