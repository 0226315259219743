// Per-spectator menu stacks rendered as Quake II layout strings.
#pragma once
#include <cstdint>

struct Menu;
struct MenuItem;

using MenuShowFn = void (*)(Menu* menu);
using MenuCloseFn = void (*)(Menu* menu);
using MenuSelectFn = void (*)(Menu* menu, MenuItem* item, int key, MenuItem* items);

struct MenuItem {
    char* text;
    int32_t align;   // 0 left, 1 centred, 2 right
    int32_t indent;
    int32_t value_count;
    int32_t* values;
    MenuSelectFn select; // null: a plain line
};
static_assert(sizeof(MenuItem) == 40);

struct Menu {
    void* owner;
    char* title;
    int32_t id;
    MenuItem* items;
    int32_t count;
    int32_t top;
    int32_t cursor;
    int32_t value_count;
    int32_t* values;
    MenuShowFn show;
    MenuCloseFn close;
    Menu* next;
};

inline constexpr int MAX_MENU_ITEMS = 128;
inline constexpr int MAX_LAYOUT = 1400;

void Menu_Open(void* owner, Menu** stack, MenuShowFn show, const char* options, ...);
void Menu_Close(Menu** stack);
void Menu_CloseAll(Menu** stack);
void Menu_Start(Menu* menu);
// Index of the new item, or -1 when the builder is full.
int Menu_AddItem(const char* text, const char* options, ...);
void Menu_Finish(Menu* menu);
void Menu_Display(Menu* menu, char* text, int size);
void Menu_Update(Menu** stack, char* text, int size, int id);
void Menu_Prev(Menu* menu);
void Menu_Next(Menu* menu);
void Menu_Select(Menu* menu, int key);
