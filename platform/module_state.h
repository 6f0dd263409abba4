// Module state that outlives the code that sets it: a runtime reader or a
// debugger looks for it in memory. Kept in the image, with every store to
// it, even where nothing in the image reads it back (link-time optimisation
// would otherwise drop the stores, or the variable).
#pragma once

#define MODULE_STATE __attribute__((used))
