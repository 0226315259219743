#include "server/clients.h"
