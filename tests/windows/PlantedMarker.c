/* A DLL that only tells that it was loaded: on loading it writes
 * "<its own path>.loaded", holding the path of the program that loaded it
 * (UTF-16). The planted-files test names it in OpenSSL configurations that
 * the agent must never read. C, so that it needs no runtime DLL beside it. */
#include <windows.h>

BOOL WINAPI DllMain(HINSTANCE self, DWORD reason, LPVOID reserved) {
  wchar_t marker[MAX_PATH + 8];
  wchar_t program[MAX_PATH];
  DWORD length, programLength, written;
  HANDLE file;
  (void)reserved;
  if (reason != DLL_PROCESS_ATTACH) return TRUE;
  length = GetModuleFileNameW(self, marker, MAX_PATH);
  if (length == 0 || length >= MAX_PATH) return TRUE;
  lstrcatW(marker, L".loaded");
  programLength = GetModuleFileNameW(NULL, program, MAX_PATH);
  file = CreateFileW(marker, GENERIC_WRITE, 0, NULL, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, NULL);
  if (file == INVALID_HANDLE_VALUE) return TRUE;
  WriteFile(file, program, programLength * sizeof(wchar_t), &written, NULL);
  CloseHandle(file);
  return TRUE;
}
