#include "StoreMapiFixture.h"
