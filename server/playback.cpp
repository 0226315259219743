#include "server/playback.h"
