// A flash header that includes the headstage beside it: the layer check must refuse it.
#pragma once
#include "headstage/i2c.h"
