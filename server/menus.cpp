#include "server/menus.h"
