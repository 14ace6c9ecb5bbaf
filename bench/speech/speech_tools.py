"""The speech check's voices and its judge, in .tools/speech-venv (scripts/setup makes it).

    speech_tools.py fetch                    download the voices and the recogniser (set-up)
    speech_tools.py say SCRIPT SPEECH_DIR    write near.raw and far.raw: each talker's sentences
    speech_tools.py judge SCRIPT SPEECH_DIR RUN_DIR...
                                             print the figures of each call recorded in RUN_DIR

The talkers are two text-to-speech voices of rhasspy/piper-voices; the recogniser is
openai/whisper-base, both from Hugging Face at pinned revisions. Audio here is 48 kHz mono s16
raw, as far_player.py records it.
"""

import json
import math
import os
import re
import subprocess
import sys

import numpy as np

RATE = 48000
VOICES = "rhasspy/piper-voices"
VOICES_REVISION = "787e2bde51f316fdd6727dbe37b765f37c766413"
RECOGNISER = "openai/whisper-base"
RECOGNISER_REVISION = "e37978b90ca9030d5170a5c07aadb050351a65bb"
GAP_S = 0.6          # between sentences
SPEECH_RMS = 0.1     # each talker's level over the talk, of full scale (-20 dBFS)


def voice_files(voice: str) -> tuple[str, str]:
    from huggingface_hub import hf_hub_download
    return (hf_hub_download(VOICES, voice + ".onnx", revision=VOICES_REVISION),
            hf_hub_download(VOICES, voice + ".onnx.json", revision=VOICES_REVISION))


def resample(samples: np.ndarray, source_rate: int, rate: int) -> np.ndarray:
    """sox's resampler, s16 in and out."""
    command = ["sox", "-t", "raw", "-r", str(source_rate), "-e", "signed", "-b", "16", "-c", "1", "-",
               "-t", "raw", "-r", str(rate), "-e", "signed", "-b", "16", "-c", "1", "-"]
    out = subprocess.run(command, input=samples.astype(np.int16).tobytes(), capture_output=True, check=True)
    return np.frombuffer(out.stdout, dtype=np.int16)


def say(script: dict, speech_dir: str) -> None:
    from piper import PiperVoice, SynthesisConfig
    os.makedirs(speech_dir, exist_ok=True)
    for talker in ("near", "far"):
        voice = PiperVoice.load(*voice_files(script[talker]["voice"]))
        pace = SynthesisConfig(length_scale=script[talker].get("length_scale", 1.0))
        parts = []
        for sentence in script[talker]["sentences"]:
            chunks = list(voice.synthesize(sentence, syn_config=pace))
            audio = np.concatenate([chunk.audio_int16_array for chunk in chunks])
            parts.append(resample(audio, chunks[0].sample_rate, RATE).astype(np.float64))
            parts.append(np.zeros(int(GAP_S * RATE)))
        take = np.concatenate(parts)
        talk = np.concatenate(parts[::2])
        take *= SPEECH_RMS * 32767 / math.sqrt(np.mean(talk ** 2))
        np.clip(np.round(take), -32768, 32767).astype(np.int16).tofile(os.path.join(speech_dir, f"{talker}.raw"))


def words(text: str) -> list[str]:
    return re.sub(r"[^a-z0-9' ]+", " ", text.lower().replace("-", " ")).split()


def word_error_rate(reference: list[str], hypothesis: list[str]) -> float:
    """Substitutions, deletions and insertions over the reference's words (Levenshtein on words)."""
    previous = list(range(len(hypothesis) + 1))
    for i, word in enumerate(reference, 1):
        current = [i]
        for j, heard in enumerate(hypothesis, 1):
            current.append(min(previous[j] + 1, current[j - 1] + 1, previous[j - 1] + (word != heard)))
        previous = current
    return previous[-1] / max(1, len(reference))


def energy_db(samples: np.ndarray, reference: np.ndarray) -> float:
    """The energy of `samples` relative to `reference`'s, in dB: what came back of what was said,
    however it is spread in time. Floored at -99 dB (digital silence)."""
    ours = float(np.sum(samples.astype(np.float64) ** 2))
    theirs = float(np.sum(reference.astype(np.float64) ** 2))
    return 10 * math.log10(ours / theirs) if ours > 0 and theirs > 0 else -99.0


class Recogniser:
    def __init__(self) -> None:
        import torch
        from transformers import pipeline
        # One thread: the same audio then gives the same transcript (the greedy decoding can turn on
        # a rounding that the thread count changes), and a machine that is busy slows it least.
        torch.set_num_threads(1)
        self.pipeline = pipeline("automatic-speech-recognition", model=RECOGNISER, revision=RECOGNISER_REVISION,
                                 device="cpu")

    def transcribe(self, samples: np.ndarray) -> str:
        audio = resample(samples, RATE, 16000).astype(np.float32) / 32768
        result = self.pipeline({"raw": audio, "sampling_rate": 16000}, chunk_length_s=30,
                               generate_kwargs={"language": "en", "task": "transcribe"})
        return result["text"].strip()


def lag_ms(played: np.ndarray, captured: np.ndarray) -> float:
    """How late `captured` carries `played`, from the peak of their cross-correlation (up to a
    second either way)."""
    count = min(len(played), len(captured))
    a = played[:count].astype(np.float64)
    b = captured[:count].astype(np.float64)
    size = 1 << (2 * count - 1).bit_length()
    correlation = np.fft.irfft(np.fft.rfft(b, size) * np.conj(np.fft.rfft(a, size)), size)
    window = np.concatenate([correlation[:RATE], correlation[-RATE:]])
    lags = np.concatenate([np.arange(RATE), np.arange(-RATE, 0)])
    return 1000.0 * lags[int(np.argmax(window))] / RATE


def load(run_dir: str, name: str) -> np.ndarray:
    path = os.path.join(run_dir, name + ".raw")
    if not os.path.exists(path):
        raise RuntimeError(f"{path} is missing: the call did not finish")
    return np.fromfile(path, dtype=np.int16)


def check_phases(run_dir: str, far: np.ndarray, near: np.ndarray) -> None:
    """Each phase recorded at least as long as its talk: a phase cut short would judge the wrong
    talk (the far player's speech running on into the next phase)."""
    for name, talk in (("echo_first", far), ("echo", far), ("single", near), ("double", near)):
        if len(load(run_dir, name)) < len(talk):
            raise RuntimeError(f"{run_dir}: {name} recorded {len(load(run_dir, name)) / RATE:.1f} s, "
                               f"shorter than its {len(talk) / RATE:.1f} s of talk")


def judge(script: dict, speech_dir: str, run_dirs: list[str]) -> None:
    far = np.fromfile(os.path.join(speech_dir, "far.raw"), dtype=np.int16)
    near = np.fromfile(os.path.join(speech_dir, "near.raw"), dtype=np.int16)
    for run_dir in run_dirs:
        check_phases(run_dir, far, near)
    reference = {talker: words(" ".join(script[talker]["sentences"])) for talker in ("near", "far")}
    recogniser = Recogniser()
    figures = []
    for run_dir in run_dirs:
        echo_first = energy_db(load(run_dir, "echo_first"), far)
        echo = energy_db(load(run_dir, "echo"), far)
        mic_echo, heard = load(run_dir, "mic_echo"), load(run_dir, "heard")
        loop = energy_db(mic_echo, far)
        heard_level = energy_db(heard, far)
        loop_lag = lag_ms(heard, mic_echo)
        # Our speech while both talk, against our speech alone: how much of it the processing
        # holds back (the residue of echo in it is some 40 dB down, too little to count).
        held = energy_db(load(run_dir, "double"), load(run_dir, "single"))
        rates = {}
        print(f"{os.path.basename(run_dir)}:")
        # mic_double is the microphone's own signal while both talk, before the processing and
        # the codec: what a perfect canceller would have to work with.
        for name, talker in (("single", "near"), ("double", "near"), ("mic_double", "near"), ("heard", "far")):
            text = recogniser.transcribe(load(run_dir, name))
            rates[name] = word_error_rate(reference[talker], words(text))
            print(f"  {name:>10}: WER {100 * rates[name]:5.1f} %  \"{text}\"")
        print(f"  echo return: {echo:.1f} dB of the far speech (first pass, while the canceller converges: "
              f"{echo_first:.1f} dB); we played it at {heard_level:.1f} dB, the loop brought it into the "
              f"microphone at {loop:.1f} dB, {loop_lag:.0f} ms later")
        print(f"  our speech while both talk: {held:.1f} dB of its level alone")
        figures.append((echo, rates["double"], rates["single"], rates["heard"], held, rates["mic_double"]))

    def span(values: list[float], scale: float = 1.0) -> str:
        low, high = min(values) * scale, max(values) * scale
        return f"{low:.1f}" if len(values) == 1 or abs(high - low) < 0.05 else f"{low:.1f} to {high:.1f}"

    echoes, doubles, singles, heards, helds, mics = (list(column) for column in zip(*figures))
    print(f"speech, judged by {RECOGNISER} over {len(figures)} call(s), {len(reference['near'])} words a talker:")
    print(f"  (a) echo return to the far player: {span(echoes)} dB (goal: -40 dB or less) "
          f"{'ok' if max(echoes) <= -40 else 'MISSED'}")
    print(f"  (b) double talk, the far player reads our speech: WER {span(doubles, 100)} % (goal: under 10 %) "
          f"{'ok' if max(doubles) < 0.10 else 'MISSED'}; our speech then at {span(helds)} dB of its level alone")
    print(f"      our speech alone: WER {span(singles, 100)} %; the microphone's own signal while both talk, "
          f"before processing: WER {span(mics, 100)} %; the far speech as we play it: WER {span(heards, 100)} %")


def main(argv: list[str]) -> int:
    if argv[:1] == ["fetch"]:
        from huggingface_hub import snapshot_download
        snapshot_download(RECOGNISER, revision=RECOGNISER_REVISION,
                          allow_patterns=["*.json", "*.safetensors", "*.txt"])
        script = json.load(open(os.path.join(os.path.dirname(__file__), "script.json")))
        for talker in ("near", "far"):
            voice_files(script[talker]["voice"])
        return 0
    if len(argv) == 3 and argv[0] == "say":
        say(json.load(open(argv[1])), argv[2])
        return 0
    if len(argv) >= 4 and argv[0] == "judge":
        judge(json.load(open(argv[1])), argv[2], argv[3:])
        return 0
    print(__doc__, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
