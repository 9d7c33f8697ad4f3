#!/usr/bin/env escript
%% -*- erlang -*-
%% The Erlang side of the framing tests. Servers listen on 127.0.0.1 at a free port and
%% print "port N" first; every mode ends with one line "done ..." on success.
%%   send COUNT BIG           sends COUNT terms ({packet, 4}), a few split into 1-3 byte
%%                            sends, and term number BIG a binary of several MiB
%%   hostile KIND             sends five good terms, then one bad frame: KIND is
%%                            oversize (a 2 GiB length, body never sent), truncate (a
%%                            frame cut short, then the socket closed), badterm or
%%                            bomb (a compressed term of 16 MiB of zeros, 16 KiB framed)
%%   echo                     answers every packet P with {echo, binary_to_term(P)}
%%   port NODE WORKER COUNT STDIO [drop]
%%                            opens WORKER as a {packet, 4} port (STDIO: use_stdio or
%%                            nouse_stdio), sends COUNT requests and checks each reply;
%%                            with drop, closes the port before reading any reply
-mode(compile).

main(["send", Count, Big]) -> serve(fun(S) -> send_terms(S, list_to_integer(Count), list_to_integer(Big)) end);
main(["hostile", Kind]) -> serve(fun(S) -> hostile(S, Kind) end);
main(["echo"]) -> serve(fun echo/1);
main(["port", Node, Worker, Count, Stdio | Rest]) ->
    port_round_trip(Node, Worker, list_to_integer(Count), list_to_atom(Stdio), Rest =:= ["drop"]);
main(_) ->
    io:format(standard_error, "usage: see the head of this file~n", []),
    halt(2).

%% The term number I; the tests compute the same list.
term(I) when I rem 100 =:= 0 -> nil;
term(I) ->
    #{<<"i">> => I,
      <<"name">> => <<"item-", (integer_to_binary(I))/binary>>,
      <<"big">> => I * 1000000000000000,
      <<"list">> => lists:seq(1, I rem 5),
      <<"t">> => {ok, I}}.

big_term() -> {big, binary:copy(<<"0123456789abcdef">>, 393216), lists:seq(1, 100000)}.

serve(Fun) ->
    {ok, Listen} = gen_tcp:listen(0, [binary, {ip, {127, 0, 0, 1}}, {packet, 4}, {active, false}, {nodelay, true}]),
    {ok, Port} = inet:port(Listen),
    io:format("port ~b~n", [Port]),
    {ok, Socket} = gen_tcp:accept(Listen, 30000),
    Result = Fun(Socket),
    io:format("done ~p~n", [Result]),
    halt(0).

send_terms(S, Count, Big) ->
    lists:foreach(fun(I) ->
        if I =:= Big -> ok = gen_tcp:send(S, term_to_binary(big_term()));
           I rem 300 =:= 7 -> send_split(S, term_to_binary(term(I)));
           true -> ok = gen_tcp:send(S, term_to_binary(term(I)))
        end
    end, lists:seq(1, Count)),
    ok = gen_tcp:shutdown(S, write),
    {error, closed} = gen_tcp:recv(S, 0, 30000),
    Count.

%% Frames the term by hand and sends it in pieces of 1, 2 and 3 bytes, with a pause
%% after each so that they arrive apart.
send_split(S, Bytes) ->
    ok = inet:setopts(S, [{packet, raw}]),
    send_pieces(S, <<(byte_size(Bytes)):32, Bytes/binary>>, 1),
    ok = inet:setopts(S, [{packet, 4}]).

send_pieces(_, <<>>, _) -> ok;
send_pieces(S, Bytes, Size) ->
    Take = min(Size, byte_size(Bytes)),
    <<Piece:Take/binary, Rest/binary>> = Bytes,
    ok = gen_tcp:send(S, Piece),
    timer:sleep(1),
    send_pieces(S, Rest, Size rem 3 + 1).

hostile(S, Kind) ->
    [ok = gen_tcp:send(S, term_to_binary(term(I))) || I <- lists:seq(1, 5)],
    ok = inet:setopts(S, [{packet, raw}]),
    case Kind of
        "oversize" -> ok = gen_tcp:send(S, <<16#7fffffff:32, 131, 107, 0>>);
        "truncate" -> ok = gen_tcp:send(S, <<100:32, 131, 109, 0, 0, 0, 95, 1, 2, 3>>);
        "badterm" -> ok = gen_tcp:send(S, <<2:32, 131, 255, 3:32, 131, 97, 1>>);
        "bomb" ->
            Bomb = term_to_binary(binary:copy(<<0>>, 16 * 1024 * 1024), [compressed]),
            ok = gen_tcp:send(S, <<(byte_size(Bomb)):32, Bomb/binary, 3:32, 131, 97, 1>>)
    end,
    case Kind of
        "truncate" -> ok = gen_tcp:close(S);
        _ -> {error, closed} = gen_tcp:recv(S, 0, 30000)
    end,
    Kind.

echo(S) -> echo(S, 0).
echo(S, N) ->
    case gen_tcp:recv(S, 0, 30000) of
        {ok, Packet} ->
            ok = gen_tcp:send(S, term_to_binary({echo, binary_to_term(Packet)})),
            echo(S, N + 1);
        {error, closed} -> N
    end.

open_worker(Node, Worker, Stdio) ->
    open_port({spawn_executable, Node}, [{args, [Worker, atom_to_list(Stdio)]}, {packet, 4}, binary, Stdio]).

request(I) when I rem 50 =:= 0 -> nil;
request(I) -> {req, I, binary:copy(<<"x">>, I rem 7)}.

%% What the worker answers (it writes ['reply', request]), as Erlang reads it back.
reply(I) when I rem 50 =:= 0 -> [<<"reply">>, nil];
reply(I) -> [<<"reply">>, [<<"req">>, I, binary:copy(<<"x">>, I rem 7)]].

port_round_trip(Node, Worker, Count, Stdio, Drop) ->
    Port = open_worker(Node, Worker, Stdio),
    [true = port_command(Port, term_to_binary(request(I))) || I <- lists:seq(1, Count)],
    Checked = case Drop of
        true -> 0;
        false -> receive_replies(Port, 1, Count)
    end,
    true = port_close(Port),
    io:format("done ~b~n", [Checked]),
    halt(0).

receive_replies(_, I, Count) when I > Count -> Count;
receive_replies(Port, I, Count) ->
    receive
        {Port, {data, Bytes}} ->
            Reply = binary_to_term(Bytes),
            Expected = reply(I),
            Reply =:= Expected orelse error({mismatch, I, Reply, Expected}),
            receive_replies(Port, I + 1, Count);
        Other -> error({unexpected, Other})
    after reply_timeout() -> error({timeout, I})
    end.

%% Under emulation (qemu-user) the worker takes seconds to start and to answer.
reply_timeout() ->
    case os:getenv("ETFCODEC_TEST_TIME_SCALE") of
        false -> 30000;
        Scale -> 30000 * list_to_integer(Scale)
    end.
