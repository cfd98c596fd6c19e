#include "app/application_main.h"

int main(int argc, char** argv) {
    return varnelo::app::applicationMain(argc, argv);
}
