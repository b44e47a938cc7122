#include "relay/framing.h"
