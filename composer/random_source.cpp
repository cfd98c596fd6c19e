/*
 * Supplies the composer's draws from arc4random_uniform, which avoids modulo bias.
 */
#include "composer/random_source.h"

#include <stdlib.h>

namespace varnelo::composer {

std::uint32_t SystemRandomSource::uniform(std::uint32_t n) {
    return arc4random_uniform(n);
}

}  // namespace varnelo::composer
