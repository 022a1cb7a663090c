#pragma once

#include <webkit2/webkit2.h>

#include "page/page_assets.hpp"

namespace tessary::shell {

// Serves `page` under tessary://app/ in `context`. Must run before the first web view exists.
// The scheme is secure (the page may load https resources) and CORS-enabled (module scripts).
void register_page_scheme(WebKitWebContext* context, const page::PageAssets& page);

}  // namespace tessary::shell
