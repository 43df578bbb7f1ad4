// Entropy-guided decorrelation stretch analysis.
#pragma once

namespace qvl::entropy {}  // namespace qvl::entropy
