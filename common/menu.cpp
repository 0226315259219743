#include "common/menu.h"

#include <cctype>
#include <cstdarg>
#include <cstring>

#include "common/hooks.h"
#include "common/info.h"
#include "common/zone.h"

namespace {

// Item list being built between Menu_Start and Menu_Finish. Entries hold zone
// texts and values until Menu_Finish hands them to a menu.
MenuItem builder[MAX_MENU_ITEMS];
int builder_count;

// Large enough for any real list; keeps a malformed count from overflowing.
constexpr int MAX_OPTION_VALUES = 4096;

void FreeItem(MenuItem* item)
{
    Z_Free(item->text);
    Z_Free(item->values);
    item->text = nullptr;
    item->values = nullptr;
}

void FreeItems(Menu* menu)
{
    for (int i = 0; i < menu->count; i++)
        FreeItem(&menu->items[i]);
    Z_Free(menu->items);
    menu->items = nullptr;
    menu->count = 0;
}

void ClearBuilder()
{
    for (int i = 0; i < builder_count; i++)
        FreeItem(&builder[i]);
    builder_count = 0;
}

// Reads the decimal number at *p (advancing past it) and that many ints.
int32_t* ReadValues(const char** p, va_list* ap, int32_t* count)
{
    int n = 0;
    while (isdigit(static_cast<unsigned char>(**p))) {
        if (n <= MAX_OPTION_VALUES)
            n = n * 10 + (**p - '0');
        (*p)++;
    }
    if (n > MAX_OPTION_VALUES)
        n = MAX_OPTION_VALUES;
    *count = n;
    if (n == 0)
        return nullptr;
    auto* values = static_cast<int32_t*>(Z_Malloc(size_t(n) * sizeof(int32_t)));
    for (int i = 0; i < n; i++)
        values[i] = va_arg(*ap, int);
    return values;
}

bool Selectable(const Menu* menu, int i)
{
    return i >= 0 && i < menu->count && menu->items[i].select;
}

bool OnStack(Menu* const* stack, const Menu* menu)
{
    for (const Menu* m = *stack; m; m = m->next)
        if (m == menu)
            return true;
    return false;
}

} // namespace

// Menu texts are drawn inside double quotes of the layout program; a quote in
// a text (a recorded player's name, say) would end the string early and make
// the client misread the rest of the layout, so it is shown as an apostrophe.
static char* LayoutText(const char* text)
{
    char* copy = Z_Strdup(text);
    for (char* c = copy; *c; c++)
        if (*c == '"')
            *c = '\'';
    return copy;
}

void Menu_Open(void* owner, Menu** stack, MenuShowFn show, const char* options, ...)
{
    if (!stack)
        return;
    auto* menu = static_cast<Menu*>(Z_Malloc(sizeof(Menu)));
    memset(menu, 0, sizeof *menu);
    menu->cursor = -1;
    menu->owner = owner;

    va_list ap;
    va_start(ap, options);
    bool have_values = false;
    for (const char* p = options ? options : ""; *p;) {
        char c = *p;
        if (isdigit(static_cast<unsigned char>(c)) && !have_values) {
            menu->values = ReadValues(&p, &ap, &menu->value_count);
            have_values = true;
            continue;
        }
        switch (toupper(static_cast<unsigned char>(c))) {
        case 'C': menu->close = va_arg(ap, MenuCloseFn); break;
        case 'I': menu->id = va_arg(ap, int); break;
        case 'T': {
            const char* title = va_arg(ap, const char*);
            Z_Free(menu->title);
            menu->title = title ? LayoutText(title) : nullptr;
            break;
        }
        default: Com_Printf("Menu_Open: unknown option '%c'\n", c); break;
        }
        p++;
    }
    va_end(ap);

    menu->next = *stack;
    *stack = menu;
    menu->show = show;
    if (show)
        show(menu);
}

void Menu_Close(Menu** stack)
{
    if (!stack || !*stack)
        return;
    Menu* menu = *stack;
    *stack = menu->next;
    if (menu->close)
        menu->close(menu);
    FreeItems(menu);
    Z_Free(menu->values);
    Z_Free(menu->title);
    Z_Free(menu);
}

void Menu_CloseAll(Menu** stack)
{
    if (!stack)
        return;
    while (*stack)
        Menu_Close(stack);
}

// Entries left over from a list that was started but never finished are
// released here rather than leaked.
void Menu_Start(Menu* menu)
{
    ClearBuilder();
    if (menu)
        FreeItems(menu);
}

int Menu_AddItem(const char* text, const char* options, ...)
{
    if (builder_count >= MAX_MENU_ITEMS)
        return -1;
    int index = builder_count++;
    MenuItem* item = &builder[index];
    memset(item, 0, sizeof *item);
    item->text = LayoutText(text ? text : "");

    va_list ap;
    va_start(ap, options);
    bool have_values = false;
    for (const char* p = options ? options : ""; *p;) {
        char c = *p;
        if (isdigit(static_cast<unsigned char>(c))) {
            if (have_values) {
                p++;
                continue;
            }
            item->values = ReadValues(&p, &ap, &item->value_count);
            have_values = true;
            continue;
        }
        switch (toupper(static_cast<unsigned char>(c))) {
        case 'S': item->select = va_arg(ap, MenuSelectFn); break;
        case 'I': item->indent = va_arg(ap, int); break;
        case 'A': item->align = va_arg(ap, int); break;
        default: Com_Printf("Menu_AddItem: unknown option '%c'\n", c); break;
        }
        p++;
    }
    va_end(ap);
    return index;
}

// The menu takes over the builder's texts and values, and the builder is
// emptied, so no two lists ever share (and later double-free) an entry.
void Menu_Finish(Menu* menu)
{
    if (!menu) {
        ClearBuilder();
        return;
    }
    FreeItems(menu);
    menu->items = static_cast<MenuItem*>(Z_Malloc(size_t(builder_count) * sizeof(MenuItem)));
    if (builder_count)
        memcpy(menu->items, builder, size_t(builder_count) * sizeof(MenuItem));
    menu->count = builder_count;
    builder_count = 0;
}

void Menu_Display(Menu* menu, char* text, int size)
{
    if (!text || size <= 0)
        return;
    text[0] = 0;
    if (!menu)
        return;
    const auto cap = size_t(size);

    if (menu->title && menu->title[0])
        strcatf(text, cap, "yv 32 xv %d string2 \"%s\" ", 144 - 4 * int(strlen(menu->title)), menu->title);

    if (menu->cursor < -1)
        menu->cursor = -1;
    if (menu->cursor != -1) {
        if (menu->cursor < menu->top)
            menu->top = menu->cursor;
        else if (menu->top < menu->cursor - 9)
            menu->top = menu->cursor - 9;
    }
    // Also when no item is highlighted: a rebuild may have shortened the list.
    if (menu->top > menu->count - 10 || menu->top < 0) {
        int top = menu->top < menu->count - 10 ? menu->top : menu->count - 10;
        menu->top = top > 0 ? top : 0;
    }
    if (menu->cursor != -1 && !Selectable(menu, menu->cursor))
        menu->cursor = -1;

    if (menu->top > 0)
        strcatf(text, cap, "yv 48 xv 0 string2 \"(Up)\" ");

    int y = 56;
    int n = 0;
    for (int i = menu->top; i < menu->count; i++) {
        const MenuItem* item = &menu->items[i];
        int len = int(strlen(item->text));
        int x = item->align == 1 ? 98 - 4 * len : item->align == 2 ? 196 - 8 * len : 0;
        x += item->indent;
        if (item->select) {
            n++;
            if (menu->cursor == -1)
                menu->cursor = i;
            const char* kind = i == menu->cursor ? "string2" : "string";
            strcatf(text, cap, "yv %d xv %d %s \"%d %s\" ", y, x, kind, n % 10, item->text);
        } else {
            strcatf(text, cap, "yv %d xv %d string \"%s\" ", y, x + 16, item->text);
        }
        y += 8;
        if (y > 128)
            break;
    }

    if (menu->top + 10 < menu->count)
        strcatf(text, cap, "yv 136 xv 0 string2 \"(Down)\" ");
    strcatf(text, cap, "yv 152 xv 0 string2 \"[ ] move cursor up/down\" ");
    strcatf(text, cap, "yv 160 string2 \"Enter to select; ' to close\" ");
    strcatf(text, cap, "yv 168 string2 \"F1 for help\" ");
}

// A show function may close menus, so the walk re-checks that the menus it is
// about to touch are still on the stack instead of following freed links.
void Menu_Update(Menu** stack, char* text, int size, int id)
{
    if (!stack)
        return;
    Menu* m = *stack;
    while (m) {
        Menu* next = m->next;
        if (m->id == id) {
            if (m->show)
                m->show(m);
            if (!*stack)
                return;
            if (OnStack(stack, m)) {
                if (*stack == m)
                    Menu_Display(m, text, size);
                next = m->next;
            } else if (!OnStack(stack, next)) {
                return;
            }
        }
        m = next;
    }
}

void Menu_Prev(Menu* menu)
{
    if (!menu || menu->count <= 0)
        return;
    int from = menu->cursor - 1 < menu->count ? menu->cursor - 1 : menu->count - 1;
    for (int i = from; i >= 0; i--) {
        if (Selectable(menu, i)) {
            menu->cursor = i;
            return;
        }
    }
    for (int i = menu->count - 1; i > menu->cursor; i--) {
        if (Selectable(menu, i)) {
            menu->cursor = i;
            return;
        }
    }
}

void Menu_Next(Menu* menu)
{
    if (!menu || menu->count <= 0)
        return;
    for (int i = menu->cursor + 1; i < menu->count; i++) {
        if (Selectable(menu, i)) {
            menu->cursor = i;
            return;
        }
    }
    if (menu->cursor <= 0)
        return;
    for (int i = 0; i < menu->cursor && i < menu->count; i++) {
        if (Selectable(menu, i)) {
            menu->cursor = i;
            return;
        }
    }
}

void Menu_Select(Menu* menu, int key)
{
    if (!menu || !Selectable(menu, menu->cursor))
        return;
    menu->items[menu->cursor].select(menu, &menu->items[menu->cursor], key, menu->items);
}
