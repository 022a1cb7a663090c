#pragma once

#include <string>

namespace tessary::auth {

// The page the browser shows once Flickr has handed the verifier back: a complete HTML document.
const std::string& connected_page();

}  // namespace tessary::auth
