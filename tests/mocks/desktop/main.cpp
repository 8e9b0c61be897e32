// velmoranquist-desktop-double: a private message bus with the notification
// service and file manager doubles on it, for the window tests.
//
//   velmoranquist-desktop-double FOLDER
//
// Prints the bus address on its first line, then every call it receives as
// one JSON line; ends (with its bus) at the end of its standard input.
#include <atomic>
#include <iostream>
#include <thread>

#include "desktop_double.hpp"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "uso: velmoranquist-desktop-double CARPETA\n";
    return 2;
  }
  vq::test::PrivateBus bus(argv[1]);
  vq::test::DesktopDouble desktop(bus.address(), {});
  std::cout << bus.address() << std::endl;
  std::atomic<bool> stop = false;
  std::thread printer([&] {
    for (std::size_t shown = 0; !stop;) {
      const auto calls = desktop.wait_for(shown + 1, std::chrono::milliseconds(200));
      for (; shown < calls.size(); ++shown) std::cout << calls[shown].dump() << std::endl;
    }
  });
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  stop = true;
  printer.join();
  return 0;  // the doubles, then the bus, end here
}
