// Stands for the stream's FIFO header in the layer check's fixture.
#pragma once
#include "bus/upward.h"
