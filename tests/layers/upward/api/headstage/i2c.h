// Stands for a headstage header in the layer check's fixture.
#pragma once
