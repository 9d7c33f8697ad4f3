#!/usr/bin/env escript
%% -*- erlang -*-
%% Round trips of small requests through a {packet, 4} port program.
%%   PROGRAM ARG COUNT WINDOW   runs PROGRAM ARG as the port, sends COUNT requests with
%%                              at most WINDOW in flight (after a warm-up of 2000), and
%%                              prints "COUNT MICROSECONDS"
-mode(compile).

main([Program, Arg, Count, Window]) ->
    Port = open_port({spawn_executable, Program}, [{args, [Arg]}, {packet, 4}, binary, use_stdio]),
    Request = term_to_binary({req, 1, <<"ping">>}),
    exchange(Port, Request, 2000, list_to_integer(Window)),
    Start = erlang:monotonic_time(microsecond),
    exchange(Port, Request, list_to_integer(Count), list_to_integer(Window)),
    Micros = erlang:monotonic_time(microsecond) - Start,
    true = port_close(Port),
    io:format("~s ~b~n", [Count, Micros]),
    halt(0).

exchange(Port, Request, Count, Window) ->
    Initial = min(Window, Count),
    [true = port_command(Port, Request) || _ <- lists:seq(1, Initial)],
    pump(Port, Request, Count - Initial, Count).

%% Each reply lets one more request go, until Remaining replies have come.
pump(_, _, _, 0) -> ok;
pump(Port, Request, ToSend, Remaining) ->
    receive
        {Port, {data, _}} when ToSend > 0 ->
            true = port_command(Port, Request),
            pump(Port, Request, ToSend - 1, Remaining - 1);
        {Port, {data, _}} ->
            pump(Port, Request, 0, Remaining - 1)
    after 30000 -> error(timeout)
    end.
