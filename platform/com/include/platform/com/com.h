// Our minimal COM-compatible runtime: include this one header.
#pragma once

#include "platform/com/bstr.h"
#include "platform/com/guid.h"
#include "platform/com/interfaces.h"
#include "platform/com/types.h"
#include "platform/com/variant.h"
