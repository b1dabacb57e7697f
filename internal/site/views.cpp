#include "internal/site/views.h"
