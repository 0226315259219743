#include "server/spectator.h"
