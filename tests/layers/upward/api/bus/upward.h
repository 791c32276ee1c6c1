// A bus header that reaches up into the stream: the layer check must refuse it.
#pragma once
#include "stream/fifo.h"
