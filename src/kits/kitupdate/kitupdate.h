// The kit update's public face: the result document an update ends in and
// the guidance its failures carry (what failed, why, the next step). The
// commands include this header; the other headers here are the package's.
#pragma once

#include "kits/kitupdate/guidance.h"
#include "kits/kitupdate/result.h"
