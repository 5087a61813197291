/* What both consumer programs share: lines on standard output, a check of each step, and small
 * file helpers, without any C runtime (the clang-cl programs link none, as the DLLs do), in plain
 * C for both programs. */
#ifndef CONSUMER_IO_H_
#define CONSUMER_IO_H_

#include <windows.h>

#define CONSUMER_TEXT_CAPACITY 64

/* One line of ASCII text on standard output. */
static void Say(const char* text) {
  DWORD written = 0;
  DWORD length = 0;
  HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
  while (text[length] != '\0') ++length;
  (void)WriteFile(out, text, length, &written, NULL);
  (void)WriteFile(out, "\n", 1, &written, NULL);
}

/* "<label> 0x1234ABCD" on standard output. */
static void SayHex(const char* label, DWORD value) {
  char line[96];
  DWORD at = 0;
  int shift;
  while (label[at] != '\0' && at < 80) {
    line[at] = label[at];
    ++at;
  }
  line[at++] = ' ';
  line[at++] = '0';
  line[at++] = 'x';
  for (shift = 28; shift >= 0; shift -= 4) line[at++] = "0123456789ABCDEF"[(value >> shift) & 0xF];
  line[at] = '\0';
  Say(line);
}

/* Says whether a step held, and counts the ones that did not. */
static void Check(int held, const char* step, int* failures) {
  if (!held) {
    Say("FAILED:");
    ++*failures;
  }
  Say(step);
}

/* <folder>\<leaf> into `out` (MAX_PATH units); FALSE when it does not fit. */
static BOOL JoinPath(WCHAR* out, const WCHAR* folder, const WCHAR* leaf) {
  DWORD at = 0;
  DWORD i;
  for (i = 0; folder[i] != L'\0'; ++i) {
    if (at + 2 >= MAX_PATH) return FALSE;
    out[at++] = folder[i];
  }
  if (at > 0 && out[at - 1] != L'\\') out[at++] = L'\\';
  for (i = 0; leaf[i] != L'\0'; ++i) {
    if (at + 1 >= MAX_PATH) return FALSE;
    out[at++] = leaf[i];
  }
  out[at] = L'\0';
  return TRUE;
}

/* The file holds exactly `text` afterwards. */
static BOOL WriteText(const WCHAR* path, const char* text) {
  DWORD length = 0;
  DWORD written = 0;
  BOOL wrote;
  HANDLE file = CreateFileW(path, GENERIC_WRITE, 0, NULL, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, NULL);
  if (file == INVALID_HANDLE_VALUE) return FALSE;
  while (text[length] != '\0') ++length;
  wrote = WriteFile(file, text, length, &written, NULL) && written == length;
  (void)CloseHandle(file);
  return wrote;
}

/* TRUE when the file holds exactly `text`. */
static BOOL HoldsText(const WCHAR* path, const char* text) {
  char held[CONSUMER_TEXT_CAPACITY];
  DWORD read = 0;
  DWORD i;
  BOOL same;
  HANDLE file = CreateFileW(path, GENERIC_READ, FILE_SHARE_READ, NULL, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, NULL);
  if (file == INVALID_HANDLE_VALUE) return FALSE;
  same = ReadFile(file, held, CONSUMER_TEXT_CAPACITY, &read, NULL);
  (void)CloseHandle(file);
  for (i = 0; same && i < read; ++i) same = text[i] == held[i];
  return same && text[read] == '\0';
}

#endif /* CONSUMER_IO_H_ */
