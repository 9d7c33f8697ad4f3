#!/usr/bin/env escript
%% Times Erlang/OTP's own binary_to_term/2 and term_to_binary/2 on the benchmark's
%% payload files, with the same warm-up, calibration and median as the JavaScript side.
%% Usage: bench.escript DIR WARMUP_MS SAMPLE_MS SAMPLES
%% Prints one line per payload: name decode_ns encode_ns encoded_bytes
-mode(compile).

main([Dir, WarmupMs, SampleMs, Samples]) ->
    Profile = {list_to_integer(WarmupMs), list_to_integer(SampleMs), list_to_integer(Samples)},
    Files = lists:sort(filelib:wildcard(filename:join(Dir, "*.etf"))),
    lists:foreach(fun(File) -> bench_file(File, Profile) end, Files);
main(_) ->
    io:format(standard_error, "usage: bench.escript DIR WARMUP_MS SAMPLE_MS SAMPLES~n", []),
    halt(2).

bench_file(File, Profile) ->
    {ok, Bytes} = file:read_file(File),
    Term = binary_to_term(Bytes),
    Options = case Bytes of
        <<131, 80, _/binary>> -> [compressed];
        _ -> []
    end,
    Encoded = term_to_binary(Term, Options),
    DecodeNs = measure(fun() -> binary_to_term(Bytes) end, Profile),
    EncodeNs = measure(fun() -> term_to_binary(Term, Options) end, Profile),
    io:format("~s ~.3f ~.3f ~b~n",
              [filename:basename(File, ".etf"), DecodeNs, EncodeNs, byte_size(Encoded)]).

now_ns() -> erlang:monotonic_time(nanosecond).

measure(Fun, {WarmupMs, SampleMs, Samples}) ->
    Estimate = warm_up(Fun, now_ns() + WarmupMs * 1000000, now_ns(), 0),
    Iterations = max(1, round(SampleMs * 1000000 / max(Estimate, 1))),
    PerCall = [sample(Fun, Iterations) || _ <- lists:seq(1, Samples)],
    median(PerCall).

warm_up(Fun, Until, Start, Calls) ->
    Fun(),
    Now = now_ns(),
    case Now >= Until andalso Calls >= 2 of
        true -> (Now - Start) / (Calls + 1);
        false -> warm_up(Fun, Until, Start, Calls + 1)
    end.

sample(Fun, Iterations) ->
    garbage_collect(),
    Start = now_ns(),
    repeat(Fun, Iterations),
    (now_ns() - Start) / Iterations.

repeat(_, 0) -> ok;
repeat(Fun, N) -> Fun(), repeat(Fun, N - 1).

median(Values) ->
    Sorted = lists:sort(Values),
    Length = length(Sorted),
    case Length rem 2 of
        1 -> lists:nth(Length div 2 + 1, Sorted);
        0 -> (lists:nth(Length div 2, Sorted) + lists:nth(Length div 2 + 1, Sorted)) / 2
    end.
