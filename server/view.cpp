#include "server/view.h"
