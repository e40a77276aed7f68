// The plain receiver's own code: the intake of readings on "/temp".
//
//   service::handle("/temp", receiver::handle_temp_requests);
#pragma once

#include "service/handler.h"

namespace receiver {

// Decodes the body into a fresh reading. On success logs the reading line and answers 202 with
// an empty body; on failure answers the 500 error reply, then logs the decode-failure text.
void handle_temp_requests(service::ResponseWriter& reply, service::Request& request);

}  // namespace receiver
