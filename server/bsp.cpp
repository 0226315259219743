#include "server/bsp.h"
