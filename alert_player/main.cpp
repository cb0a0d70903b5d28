// muro_wav: plays the alert sound named by its argument over and over until
// it is killed.
#include <unistd.h>

#include <cstdlib>
#include <string_view>

namespace {

struct alert_sound {
    std::string_view argument;
    useconds_t pause_us;  // before every play
    const char* command;
};

constexpr alert_sound ALERT_SOUNDS[] = {
    {"g", 500000, "aplay -f S16_LE /usr/local/etc/g.wav -r 8000"},
    {"b", 300000, "aplay -f S16_LE /usr/local/etc/bbb.wav -r 8000"},
};

[[noreturn]] void play_forever(const alert_sound& sound)
{
    for (;;) {
        usleep(sound.pause_us);
        // A failed play (no sound file, no device) is simply tried again.
        [[maybe_unused]] int status = std::system(sound.command);
    }
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc >= 2)
        for (const auto& sound : ALERT_SOUNDS)
            if (sound.argument == argv[1])
                play_forever(sound);
    return EXIT_FAILURE;
}
