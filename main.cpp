// CORVATEL: the control panel of this host's VPN servers.
#include "config/config.h"
#include "config/log.h"

int main() {
  using namespace corvatel;
  Config.Read();
  LogINFO("***** Start CORVATEL ******");
  LogINFO("***************************");
  return 0;
}
