#include "internal/web/handler.h"
