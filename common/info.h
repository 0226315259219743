// Info strings (userinfo), the entity-text tokenizer and small text helpers.
#pragma once
#include <cstddef>

inline constexpr int MAX_INFO_STRING = 512;
inline constexpr int MAX_TOKEN_CHARS = 128;

extern char com_token[MAX_TOKEN_CHARS + 1];

const char* Info_ValueForKey(const char* s, const char* key);
void Info_RemoveKey(char* s, const char* key);
void Info_SetValueForKey(char* s, const char* key, const char* value);
int Info_Validate(const char* s);
const char* COM_Parse(const char** cursor);
void COM_FileBase(const char* in, char* out);
void COM_DefaultExtension(char* path, const char* ext);
// Same, for a path buffer of size bytes: an extension that does not fit is not added.
void COM_DefaultExtension(char* path, size_t size, const char* ext);
char* va(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void Com_sprintf(char* dest, size_t size, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
char* strcatf(char* dest, size_t size, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
const char* PlayerName(const char* cs);
// `in` as plain printable ASCII, for pages, JSON and files outside the game:
// Quake's high-bit (coloured) characters become their plain forms, other
// control characters '.', cut to size - 1 characters. Keeps no state.
void PlainText(const char* in, char* out, size_t size);
int Q_stricmp(const char* a, const char* b);
int Q_strncasecmp(const char* a, const char* b, int n);
