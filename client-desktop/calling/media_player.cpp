#include "media_player.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <regex>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavdevice/avdevice.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/imgutils.h>
#include <libswresample/swresample.h>
#include <libswscale/swscale.h>
}

namespace vesparo {
namespace {

constexpr int OUT_RATE = 48000;

std::string av_error_text(int err) {
    char buf[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(err, buf, sizeof buf);
    return buf;
}

void register_devices() {
    static std::once_flag once;
    std::call_once(once, [] {
        av_log_set_level(AV_LOG_ERROR);
        avdevice_register_all();
    });
}

bool is_live_format(const std::string& format) {
    return format == "pulse" || format == "alsa" || format == "v4l2" || format == "dshow";
}

MediaInput map_microphone(const std::string& name) {
    static const std::regex hw(R"(\((hw:\d+,\d+)\))");
    std::smatch m;
    if (std::regex_search(name, m, hw))
        return {"alsa", m[1].str()};
    if (name == "pulse" || name == "default")
        return {"pulse", "default"};
    return {"alsa", name};
}

MediaInput map_camera(const std::string& name) {
    static const std::regex numbered(R"(Camera (\d+))");
    std::smatch m;
    if (std::regex_match(name, m, numbered))
        return {"v4l2", "/dev/video" + m[1].str()};
    return {"v4l2", name};
}

} // namespace

struct MediaPlayer::Input {
    MediaInput media_input;
    AVFormatContext* fmt = nullptr;
    int audio_stream = -1;
    int video_stream = -1;
    AVCodecContext* audio_dec = nullptr;
    AVCodecContext* video_dec = nullptr;
    SwrContext* swr = nullptr;
    int swr_channels = 0;
    SwsContext* sws = nullptr;
    bool paced = false;

    ~Input() {
        sws_freeContext(sws);
        swr_free(&swr);
        avcodec_free_context(&audio_dec);
        avcodec_free_context(&video_dec);
        if (fmt)
            avformat_close_input(&fmt);
    }
};

std::vector<MediaInput> MediaPlayer::inputs_for(const std::string& source,
                                                const std::string& format) {
    std::string video, audio;
    const std::string audio_key = "audio=";
    if (source.rfind("video=", 0) == 0) {
        const auto split = source.find(":audio=");
        if (split == std::string::npos) {
            video = source.substr(6);
        } else {
            video = source.substr(6, split - 6);
            audio = source.substr(split + 7);
        }
    } else if (source.rfind(audio_key, 0) == 0) {
        audio = source.substr(audio_key.size());
    } else {
        throw MediaDeviceError("unrecognised capture source: " + source);
    }
    std::vector<MediaInput> inputs;
    const bool dshow = format == "dshow";
#ifdef _WIN32
    (void)dshow;
    inputs.push_back({format, source});
    return inputs;
#endif
    if (!audio.empty())
        inputs.push_back(dshow ? map_microphone(audio) : MediaInput{format, audio});
    if (!video.empty())
        inputs.push_back(dshow ? map_camera(video) : MediaInput{format, video});
    return inputs;
}

MediaPlayer::MediaPlayer(const std::string& source, const std::string& format) {
    open(inputs_for(source, format));
}

MediaPlayer::MediaPlayer(const std::vector<MediaInput>& inputs) {
    open(inputs);
}

MediaPlayer::~MediaPlayer() {
    stop();
}

void MediaPlayer::set_voice_processor(std::shared_ptr<VoiceProcessor> processor) {
    std::lock_guard lock(probe_mutex_);
    voice_ = std::move(processor);
}

void MediaPlayer::set_audio_probe(std::function<void(double)> probe) {
    std::lock_guard lock(probe_mutex_);
    audio_probe_ = std::make_shared<std::function<void(double)>>(std::move(probe));
}

void MediaPlayer::open(const std::vector<MediaInput>& wanted) {
    register_devices();
    for (const MediaInput& media_input : wanted) {
        auto in = std::make_unique<Input>();
        in->media_input = media_input;
        const AVInputFormat* ifmt = av_find_input_format(media_input.format.c_str());
        if (!ifmt)
            throw MediaDeviceError("unknown input format '" + media_input.format + "'");
        AVDictionary* opts = nullptr;
        if (media_input.format == "pulse")
            av_dict_set(&opts, "fragment_size", "1920", 0); // 10 ms reads
        int err = avformat_open_input(&in->fmt, media_input.url.c_str(), ifmt, &opts);
        av_dict_free(&opts);
        if (err < 0)
            throw MediaDeviceError(media_input.url + ": " + av_error_text(err));
        // Probing a live audio device blocks for about a second; its header is enough.
        if (media_input.format != "pulse" && media_input.format != "alsa") {
            err = avformat_find_stream_info(in->fmt, nullptr);
            if (err < 0)
                throw MediaDeviceError(media_input.url + ": " + av_error_text(err));
        }
        auto open_decoder = [&](int index) {
            AVStream* st = in->fmt->streams[index];
            const AVCodec* codec = avcodec_find_decoder(st->codecpar->codec_id);
            if (!codec)
                throw MediaDeviceError(media_input.url + ": no decoder for its stream");
            AVCodecContext* ctx = avcodec_alloc_context3(codec);
            avcodec_parameters_to_context(ctx, st->codecpar);
            ctx->thread_count = 1;
            if (avcodec_open2(ctx, codec, nullptr) < 0) {
                avcodec_free_context(&ctx);
                throw MediaDeviceError(media_input.url + ": cannot open its decoder");
            }
            return ctx;
        };
        if (!audio_) {
            const int a = av_find_best_stream(in->fmt, AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
            if (a >= 0) {
                in->audio_stream = a;
                in->audio_dec = open_decoder(a);
                audio_ = std::make_shared<LocalTrack>(LocalTrack::Kind::Audio);
            }
        }
        if (!video_) {
            const int v = av_find_best_stream(in->fmt, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
            if (v >= 0) {
                in->video_stream = v;
                in->video_dec = open_decoder(v);
                video_ = std::make_shared<LocalTrack>(LocalTrack::Kind::Video);
            }
        }
        if (in->audio_stream < 0 && in->video_stream < 0)
            throw MediaDeviceError(media_input.url + ": no audio or video stream");
        in->paced = !is_live_format(media_input.format);
        inputs_.push_back(std::move(in));
    }
    for (auto& in : inputs_)
        threads_.emplace_back([this, p = in.get()] { run(p); });
}

void MediaPlayer::stop() {
    stopping_ = true;
    for (auto& t : threads_)
        if (t.joinable())
            t.join();
    threads_.clear();
}

void MediaPlayer::run(Input* in) {
    using clock = std::chrono::steady_clock;
    std::optional<clock::time_point> origin;
    std::optional<double> first_pts;
    AVPacket* pkt = av_packet_alloc();
    AVFrame* frame = av_frame_alloc();

    auto pace = [&](double pts) {
        if (!in->paced)
            return;
        if (!origin) {
            origin = clock::now();
            first_pts = pts;
        }
        const auto due = *origin + std::chrono::duration_cast<clock::duration>(
                                       std::chrono::duration<double>(pts - *first_pts));
        while (!stopping_ && clock::now() < due)
            std::this_thread::sleep_for(
                std::min<clock::duration>(due - clock::now(), std::chrono::milliseconds(20)));
    };

    auto emit_audio = [&](AVFrame* f, double pts) {
        const int channels = std::min(f->ch_layout.nb_channels, 2);
        if (!in->swr || in->swr_channels != channels) {
            swr_free(&in->swr);
            AVChannelLayout out_layout;
            av_channel_layout_default(&out_layout, channels);
            swr_alloc_set_opts2(&in->swr, &out_layout, AV_SAMPLE_FMT_S16, OUT_RATE, &f->ch_layout,
                                static_cast<AVSampleFormat>(f->format), f->sample_rate, 0, nullptr);
            if (!in->swr || swr_init(in->swr) < 0)
                return;
            in->swr_channels = channels;
        }
        RawAudio raw;
        raw.sample_rate = OUT_RATE;
        raw.channels = channels;
        const int max_out = swr_get_out_samples(in->swr, f->nb_samples);
        raw.samples.resize(static_cast<std::size_t>(max_out) * channels);
        auto* out = reinterpret_cast<uint8_t*>(raw.samples.data());
        const int got = swr_convert(in->swr, &out, max_out,
                                    const_cast<const uint8_t**>(f->extended_data), f->nb_samples);
        if (got <= 0)
            return;
        raw.samples.resize(static_cast<std::size_t>(got) * channels);
        pace(pts);
        std::shared_ptr<std::function<void(double)>> probe;
        std::shared_ptr<VoiceProcessor> voice;
        {
            std::lock_guard lock(probe_mutex_);
            probe = audio_probe_;
            voice = voice_;
        }
        if (voice && raw.sample_rate == VoiceProcessor::RATE) {
            raw.samples =
                voice->process(raw.samples.data(),
                               raw.samples.size() / static_cast<std::size_t>(channels), channels);
            raw.channels = 1;
        }
        if (!raw.samples.empty())
            audio_->deliver(raw);
        if (probe)
            (*probe)(pts);
    };

    auto emit_video = [&](AVFrame* f, double pts) {
        in->sws = sws_getCachedContext(in->sws, f->width, f->height,
                                       static_cast<AVPixelFormat>(f->format), f->width, f->height,
                                       AV_PIX_FMT_YUV420P, SWS_BILINEAR, nullptr, nullptr, nullptr);
        if (!in->sws)
            return;
        RawVideo raw;
        raw.width = f->width;
        raw.height = f->height;
        raw.i420.resize(av_image_get_buffer_size(AV_PIX_FMT_YUV420P, f->width, f->height, 1));
        uint8_t* dst[4];
        int lines[4];
        av_image_fill_arrays(dst, lines, raw.i420.data(), AV_PIX_FMT_YUV420P, f->width, f->height,
                             1);
        sws_scale(in->sws, f->data, f->linesize, 0, f->height, dst, lines);
        pace(pts);
        video_->deliver(raw);
    };

    auto drain = [&](AVCodecContext* dec, AVStream* st, bool audio) {
        while (!stopping_ && avcodec_receive_frame(dec, frame) == 0) {
            const int64_t ts =
                frame->best_effort_timestamp != AV_NOPTS_VALUE ? frame->best_effort_timestamp : 0;
            const double pts = ts * av_q2d(st->time_base);
            if (audio)
                emit_audio(frame, pts);
            else
                emit_video(frame, pts);
            av_frame_unref(frame);
        }
    };

    while (!stopping_) {
        const int err = av_read_frame(in->fmt, pkt);
        if (err == AVERROR(EAGAIN)) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            continue;
        }
        if (err < 0)
            break; // end of input or a device failure: the track just goes quiet
        AVStream* st = in->fmt->streams[pkt->stream_index];
        if (pkt->stream_index == in->audio_stream && in->audio_dec) {
            if (avcodec_send_packet(in->audio_dec, pkt) >= 0)
                drain(in->audio_dec, st, true);
        } else if (pkt->stream_index == in->video_stream && in->video_dec) {
            if (avcodec_send_packet(in->video_dec, pkt) >= 0)
                drain(in->video_dec, st, false);
        }
        av_packet_unref(pkt);
    }
    av_frame_free(&frame);
    av_packet_free(&pkt);
}

} // namespace vesparo
