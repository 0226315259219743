#include "server/signon.h"
