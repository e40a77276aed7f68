// climora: takes weather readings on "/temp", logs each one and answers 202.
#include "receiver/receiver.h"
#include "service/service.h"

int main() {
  service::handle("/temp", receiver::handle_temp_requests);
  return service::serve_until_failure(service::Server{"0.0.0.0:8080"});
}
