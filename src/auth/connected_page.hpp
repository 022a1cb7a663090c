#pragma once

#include <string>

namespace tessary::auth {

// The page the browser shows once Flickr has handed the verifier back: a complete HTML document.
const std::string& connected_page();

// The whole answer written to the browser: status line, headers and the page.
std::string connected_response();

}  // namespace tessary::auth
