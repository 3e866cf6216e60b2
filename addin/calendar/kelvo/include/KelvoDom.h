// Counted references to the XML layer's COM interfaces.
#pragma once

#include "ComRef.h"
#include "msxml.h"
