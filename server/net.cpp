#include "server/net.h"
