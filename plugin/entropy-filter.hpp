// Registration of the entropy-guided decorrelation stretch filter.
#pragma once

// Builds the stretch filter's registration record and registers it with the host.
void qvl_register_entropy_filter();
