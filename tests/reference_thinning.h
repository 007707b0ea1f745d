// The plain form of Zhang-Suen thinning, kept out of the product: every
// sub-iteration tests every pixel of the page. The tests compare
// zhang_suen_skeleton with it bit for bit.
#pragma once

#include "scoring.h"

bilevel reference_zhang_suen_skeleton(const bilevel& ink);
