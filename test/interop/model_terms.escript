#!/usr/bin/env escript
%% -*- erlang -*-
%% The Erlang side of the erlangTypes round trips:
%%   write EXPRS OUT   evaluates each line of EXPRS (an Erlang expression) and writes its
%%                     term_to_binary to OUT, length-prefixed: plain, then compressed with
%%                     the Latin-1 atoms of minor version 0
%%   same A B          reads length-prefixed terms from A and B and prints, for each pair,
%%                     "ok" when binary_to_term gives terms =:= each other, else why not
-mode(compile).

main(["write", ExprFile, OutFile]) -> write(ExprFile, OutFile);
main(["same", AFile, BFile]) -> same(AFile, BFile);
main(_) ->
    io:format(standard_error, "usage: model_terms.escript write EXPRS OUT | same A B~n", []),
    halt(2).

write(ExprFile, OutFile) ->
    {ok, Text} = file:read_file(ExprFile),
    Lines = [L || L <- string:split(unicode:characters_to_list(Text), "\n", all), L =/= ""],
    Terms = [eval(L) || L <- Lines],
    Frames = [[frame(term_to_binary(T)), frame(term_to_binary(T, [compressed, {minor_version, 0}]))] || T <- Terms],
    ok = file:write_file(OutFile, Frames).

eval(Line) ->
    {ok, Tokens, _} = erl_scan:string(Line ++ "."),
    {ok, [Expr]} = erl_parse:parse_exprs(Tokens),
    {value, Value, _} = erl_eval:expr(Expr, erl_eval:new_bindings()),
    Value.

frame(Bytes) -> [<<(byte_size(Bytes)):32>>, Bytes].

same(AFile, BFile) ->
    {ok, A} = file:read_file(AFile),
    {ok, B} = file:read_file(BFile),
    [io:format("~ts~n", [compare(X, Y)]) || {X, Y} <- lists:zip(frames(A), frames(B))],
    ok.

frames(<<>>) -> [];
frames(<<Len:32, Bytes:Len/binary, Rest/binary>>) -> [Bytes | frames(Rest)].

compare(X, Y) ->
    Original = binary_to_term(X),
    try binary_to_term(Y) of
        Original -> "ok";
        Other -> io_lib:format("differs: ~W", [Other, 12])
    catch
        error:Reason -> io_lib:format("error ~w", [Reason])
    end.
