#include "server/cvar.h"
