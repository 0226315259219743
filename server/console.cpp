#include "server/console.h"
