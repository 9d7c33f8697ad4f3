#!/usr/bin/env escript
%% Runs `node worker.js` as a port with {packet, 4}, sends {request, Ref, Map} and
%% matches {reply, Ref, {ok, Result}}, as an Erlang caller of a Node.js worker does.
%% Usage: escript port_scenario.escript NODE WORKER [REPLY_TIMEOUT_MS]; prints one line
%% per case and exits with 0 when every reply matched.

main([Node, Worker]) -> main([Node, Worker, "10000"]);
main([Node, Worker, Timeout]) ->
    put(reply_timeout, list_to_integer(Timeout)),
    Port = open_port({spawn_executable, Node}, [{args, [Worker]}, {packet, 4}, binary, exit_status]),
    Echoed = #{<<"name">> => <<"ana">>, name => 'atom key', {1, 2} => tuple_key, 1 => integer, 1.0 => float,
               list => [1, 2 | 3], bits => <<1:3>>, bytes => <<255, 0>>, big => 1 bsl 100, negative => -(1 bsl 70),
               zero => -0.0, pid => self(), ref => make_ref(), string => "abc", empty => [],
               nested => [{a, #{}}], function => fun lists:map/2, undefined => undefined, nil => nil, null => null,
               boolean => true, float => 2.5, latin1 => 'été', port => Port},
    Cases = [
        {sum, #{op => sum, args => [1, 2, 3, 1 bsl 40]}, {ok, 6 + (1 bsl 40)}},
        {greet, #{op => greet, <<"name">> => <<"ana">>}, {ok, <<"hello, ana">>}},
        {echo, #{op => echo, value => Echoed}, {ok, Echoed}},
        {unknown, #{op => nope}, {error, {unknown_op, nope}}}
    ],
    Results = [run(Port, Name, Request, Expected) || {Name, Request, Expected} <- Cases],
    catch port_close(Port),
    halt(case lists:all(fun(R) -> R end, Results) of true -> 0; false -> 1 end).

run(Port, Name, Request, Expected) ->
    Ref = make_ref(),
    Port ! {self(), {command, term_to_binary({request, Ref, Request})}},
    receive
        {Port, {data, Data}} ->
            case binary_to_term(Data) of
                {reply, Ref, Expected} -> io:format("~p: ok~n", [Name]), true;
                Other -> io:format("~p: unexpected reply ~p~n", [Name, Other]), false
            end;
        {Port, {exit_status, Status}} -> io:format("~p: the worker exited with ~p~n", [Name, Status]), false
    after get(reply_timeout) -> io:format("~p: no reply~n", [Name]), false
    end.
