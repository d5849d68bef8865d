#pragma once

#include "DDImage/InterestRatchet.h"
