#include "server/demo.h"
