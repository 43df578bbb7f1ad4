// The GPU vector filter and the posteriser (also under its legacy id).
#pragma once

// Registers "quorvel_gpu", "posterizer_vantrel" and "corvane", in that order.
void qvl_register_gpu_filter();
