#include "common/info.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <strings.h>

#include "common/hooks.h"

char com_token[MAX_TOKEN_CHARS + 1];

// Copies at most size - 1 bytes of [start, end) into out and terminates it.
static void CopyCut(char* out, size_t size, const char* start, const char* end)
{
    size_t len = size_t(end - start);
    if (len > size - 1)
        len = size - 1;
    memcpy(out, start, len);
    out[len] = 0;
}

// Keys are compared in place, so a key of any length matches only itself.
static bool KeyIs(const char* start, const char* end, const char* key)
{
    size_t len = size_t(end - start);
    return strlen(key) == len && memcmp(start, key, len) == 0;
}

const char* Info_ValueForKey(const char* s, const char* key)
{
    // Two results alternate so that a caller can hold two lookups at once.
    static char value[2][MAX_INFO_STRING];
    static int which;
    which ^= 1;
    char* out = value[which];
    out[0] = 0;
    if (!s || !key)
        return "";

    if (*s == '\\')
        s++;
    for (;;) {
        const char* kstart = s;
        while (*s != '\\') {
            if (!*s)
                return "";
            s++;
        }
        const char* kend = s++;
        const char* vstart = s;
        while (*s && *s != '\\')
            s++;
        if (KeyIs(kstart, kend, key)) {
            // A value too long for the result is cut to what fits.
            CopyCut(out, MAX_INFO_STRING, vstart, s);
            return out;
        }
        if (!*s)
            return "";
        s++;
    }
}

void Info_RemoveKey(char* s, const char* key)
{
    if (!s || !key)
        return;
    if (strchr(key, '\\')) {
        Com_Printf("Can't use a key with a \\\n");
        return;
    }
    char* p = s;
    for (;;) {
        char* pair = p;
        if (*p == '\\')
            p++;
        const char* kstart = p;
        while (*p != '\\') {
            if (!*p)
                return;
            p++;
        }
        const char* kend = p++;
        while (*p && *p != '\\')
            p++;
        if (KeyIs(kstart, kend, key)) {
            memmove(pair, p, strlen(p) + 1);
            return;
        }
        if (!*p)
            return;
    }
}

void Info_SetValueForKey(char* s, const char* key, const char* value)
{
    if (!s || !key)
        return;
    const char* v = value ? value : "";
    if (strchr(key, '\\') || strchr(v, '\\')) {
        Com_Printf("Can't use keys or values with a \\\n");
        return;
    }
    if (strchr(key, ';') || strchr(v, ';')) {
        Com_Printf("Can't use keys or values with a semicolon\n");
        return;
    }
    if (strchr(key, '"') || strchr(v, '"')) {
        Com_Printf("Can't use keys or values with a \"\n");
        return;
    }
    if (strlen(key) >= 64 || strlen(v) >= 64) {
        Com_Printf("Keys and values must be < 64 characters.\n");
        return;
    }
    Info_RemoveKey(s, key);
    if (!*v)
        return;

    char pair[MAX_INFO_STRING];
    int len = snprintf(pair, sizeof pair, "\\%s\\%s", key, v);
    size_t have = strlen(s);
    if (len < 0 || size_t(len) + have > MAX_INFO_STRING - 1) {
        Com_Printf("Info string length exceeded\n");
        return;
    }
    char* out = s + have;
    for (const char* c = pair; *c; c++) {
        int ch = *c & 127;
        // Characters that only become a separator once bit 7 is gone are left out
        // too: after the checks above they would forge a pair or split a command.
        bool forged = (*c & 128) && (ch == '\\' || ch == ';' || ch == '"');
        if (ch >= 32 && ch < 127 && !forged)
            *out++ = char(ch);
    }
    *out = 0;
}

int Info_Validate(const char* s)
{
    if (!s)
        return 1;
    return strchr(s, '"') || strchr(s, ';') ? 0 : 1;
}

static bool IsSeparator(char c) { return static_cast<signed char>(c) <= 32; }

const char* COM_Parse(const char** cursor)
{
    com_token[0] = 0;
    if (!cursor || !*cursor)
        return com_token;
    const char* data = *cursor;

    for (;;) {
        while (IsSeparator(*data)) {
            if (!*data) {
                *cursor = nullptr;
                return com_token;
            }
            data++;
        }
        if (data[0] == '/' && data[1] == '/') {
            while (*data && *data != '\n')
                data++;
            continue;
        }
        break;
    }

    int len = 0;
    if (*data == '"') {
        data++;
        while (*data) {
            char c = *data++;
            if (c == '"')
                break;
            if (len < MAX_TOKEN_CHARS)
                com_token[len++] = c;
        }
    } else {
        while (!IsSeparator(*data)) {
            if (len < MAX_TOKEN_CHARS)
                com_token[len++] = *data;
            data++;
        }
        if (len == MAX_TOKEN_CHARS) {
            Com_Printf("Token exceeded %i chars, discarded.\n", MAX_TOKEN_CHARS);
            len = 0;
        }
    }
    com_token[len] = 0;
    *cursor = data;
    return com_token;
}

void COM_FileBase(const char* in, char* out)
{
    // The base is the last path component (the whole name when there is no "/"),
    // cut at its last "."; a component without a "." yields "". The result is
    // always shorter than the input, so an output as long as the input is enough.
    out[0] = 0;
    if (!in)
        return;
    const char* slash = strrchr(in, '/');
    const char* base = slash ? slash + 1 : in;
    const char* dot = strrchr(base, '.');
    if (!dot)
        return;
    size_t len = size_t(dot - base);
    memcpy(out, base, len);
    out[len] = 0;
}

static bool HasExtension(const char* path)
{
    size_t len = strlen(path);
    for (size_t i = len; i-- > 1;) {
        if (path[i] == '/')
            return false;
        if (path[i] == '.')
            return true;
    }
    return false;
}

void COM_DefaultExtension(char* path, const char* ext)
{
    if (!path || !ext || HasExtension(path))
        return;
    strcat(path, ext);
}

void COM_DefaultExtension(char* path, size_t size, const char* ext)
{
    if (!path || !ext || !size || HasExtension(path))
        return;
    size_t len = strnlen(path, size);
    size_t elen = strlen(ext);
    // An extension that does not fit leaves the name as it was rather than cut.
    if (len + elen >= size)
        return;
    memcpy(path + len, ext, elen + 1);
}

char* va(const char* fmt, ...)
{
    static char text[1024];
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    if (n < 0)
        text[0] = 0;
    return text;
}

// Com_sprintf and strcatf format through one 65536-byte scratch area first.
static char scratch[65536];

// Formats into the scratch area; returns the full text length (0 on a format error).
__attribute__((format(printf, 1, 0))) static size_t FormatScratch(const char* fmt, va_list ap)
{
    int n = vsnprintf(scratch, sizeof scratch, fmt, ap);
    if (n < 0) {
        scratch[0] = 0;
        return 0;
    }
    return size_t(n);
}

void Com_sprintf(char* dest, size_t size, const char* fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    size_t len = FormatScratch(fmt, ap);
    va_end(ap);
    if (len >= size)
        Com_Printf("Com_sprintf: overflow of %i in %i\n", int(len), int(size));
    if (!size)
        return;
    if (len > sizeof scratch - 1)
        len = sizeof scratch - 1;
    if (len > size - 1)
        len = size - 1;
    memcpy(dest, scratch, len);
    dest[len] = 0;
}

char* strcatf(char* dest, size_t size, const char* fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    size_t len = FormatScratch(fmt, ap);
    va_end(ap);
    // A destination without a terminator inside size counts as full.
    size_t have = strnlen(dest, size);
    size_t sum = have + len;
    if (sum < size && len < sizeof scratch)
        memcpy(dest + have, scratch, len + 1);
    else
        Com_Printf("strcatf: overflow of %u in %u\n", unsigned(sum), unsigned(size));
    return dest;
}

const char* PlayerName(const char* cs)
{
    static char name[17];
    int i = 0;
    if (cs)
        for (; i < 16 && cs[i] && cs[i] != '\\'; i++)
            name[i] = cs[i];
    name[i] = 0;
    return name;
}

void PlainText(const char* in, char* out, size_t size)
{
    if (size == 0)
        return;
    size_t n = 0;
    for (; in && in[n] && n + 1 < size; n++) {
        const unsigned char c = static_cast<unsigned char>(in[n]) & 0x7F;
        out[n] = c < 32 || c == 127 ? '.' : char(c);
    }
    out[n] = 0;
}

// A null text compares as "".
int Q_stricmp(const char* a, const char* b) { return strcasecmp(a ? a : "", b ? b : ""); }

int Q_strncasecmp(const char* a, const char* b, int n)
{
    a = a ? a : "";
    b = b ? b : "";
    for (int i = 0; i < n; i++) {
        int ca = static_cast<unsigned char>(a[i]);
        int cb = static_cast<unsigned char>(b[i]);
        if (ca == cb) {
            if (!ca)
                return 0;
            continue;
        }
        if (ca >= 'a' && ca <= 'z')
            ca -= 'a' - 'A';
        if (cb >= 'a' && cb <= 'z')
            cb -= 'a' - 'A';
        if (ca != cb)
            return -1;
    }
    return 0;
}
