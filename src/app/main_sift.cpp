// minimap-tracker: follows the player's position on the world map from the
// game's minimap and shows it in a small always-on-top window.

#include "app/screen_pick.h"
#include "core/os/console.h"
#include "core/texts.h"

int main(int argc, char** argv) {
  mmt::prepare_console_output();
  return mmt::run_with_screen_pick(argc, argv, mmt::texts::kWindowTitle);
}
