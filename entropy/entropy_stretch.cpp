// Entropy-guided decorrelation stretch analysis.
#include "entropy/entropy_stretch.hpp"
